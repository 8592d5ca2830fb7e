kx_bench(counter agent/counter agent/data baselib/lang/pack baselib/util/envutil test/support)
