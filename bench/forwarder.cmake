kx_bench(forwarder extension/fowarder test/support)
