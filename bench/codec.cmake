kx_bench(codec baselib/io)
