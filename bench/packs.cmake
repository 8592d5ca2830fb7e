find_package(ZLIB REQUIRED)
kx_bench(packs baselib/lang/pack baselib/util/compressutil)
