kx_bench(sqlnorm util/sqlutil)
