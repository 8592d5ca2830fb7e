kx_bench(meter agent/config agent/counter/meter baselib/lang/pack)
