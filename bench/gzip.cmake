find_package(ZLIB REQUIRED)
kx_bench(gzip baselib/util/compressutil)
target_link_libraries(kx_bench_gzip PRIVATE ZLIB::ZLIB)
