kx_bench(meter agent/counter/meter)
