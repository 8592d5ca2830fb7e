kx_bench(logwatch logsink/watch logsink/zip agent/config agent/data baselib/lang/pack
         baselib/lang/value baselib/util/queue test/support)
