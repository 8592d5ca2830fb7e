kx_bench(forwarder baselib/io extension/fowarder test/support)
