kx_bench(hmap baselib/util/hmap)
