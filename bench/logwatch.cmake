kx_bench(logwatch logsink/watch logsink/zip agent/config baselib/lang/pack baselib/util/queue
         test/support)
