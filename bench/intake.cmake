kx_bench(intake agent/config agent/trace baselib/util/envutil extension extension/udp test/support)
