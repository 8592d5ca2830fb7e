#pragma once

#include <cstddef>
#include <memory>
#include <utility>

// Copying the first entries of a meter's table into a counter pack's map.
namespace korvex::agent::counter::internal {

/// A count held as a value or behind a pointer.
template <class T>
auto Count(const T& v) {
  if constexpr (requires { *v; }) {
    return v ? *v : 0;
  } else {
    return v;
  }
}

/// A key as the map's lookup takes it: key objects by reference.
template <class K>
decltype(auto) Lookup(const K& k) {
  if constexpr (requires { *k; }) {
    return *k;
  } else {
    return k;
  }
}

/// Puts make(value) under each of the first `limit` keys of src (in its order) into dst.
template <class Src, class Dst, class Make>
void PutFirst(const Src& src, Dst& dst, size_t limit, Make&& make) {
  size_t n = 0;
  src.Visit([](int64_t) {},
            [&](const auto& e) {
              if (n++ < limit) (void)dst.Put(e.GetKey(), make(e.GetValue()));
            });
}

/// Sets Actx of the entries of dst under the first `limit` keys of src (count tables), making
/// an empty entry for a key dst lacks.
template <class Meter, class Src, class Dst>
void SetActive(const Src& src, Dst& dst, size_t limit) {
  size_t n = 0;
  src.Visit([](int64_t) {},
            [&](const auto& e) {
              if (n++ >= limit) return;
              std::shared_ptr<Meter> m = dst.Get(Lookup(e.GetKey())).Get();
              if (m == nullptr) {
                m = std::make_shared<Meter>();
                (void)dst.Put(e.GetKey(), m);
              }
              m->Actx = static_cast<int32_t>(Count(e.GetValue()));
            });
}

}  // namespace korvex::agent::counter::internal
