kx_bench(intake agent/config agent/trace extension extension/udp test/support)
