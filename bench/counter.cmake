kx_bench(counter agent/counter agent/config baselib/lang/pack baselib/util/envutil test/support)
