find_package(OpenSSL REQUIRED)
kx_bench(cipher util/crypto)
target_link_libraries(kx_bench_cipher PRIVATE OpenSSL::Crypto)
