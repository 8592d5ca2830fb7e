kx_bench(datagram baselib/lang/pack/udp test/support)
