kx_bench(stat agent/stat)
