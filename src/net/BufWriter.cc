#include "net/BufWriter.h"

#include <cstring>

namespace korvex::net {

BufWriter::BufWriter(std::shared_ptr<Socket> sock, int32_t size)
    : sock_(std::move(sock)), size_(size > 0 ? static_cast<size_t>(size) : 4096) {}

bool BufWriter::FlushLocked(std::string& err) {
  if (buf_.empty()) return true;
  if (!sock_) {
    err = "writer closed";
    return false;
  }
  ++writes_;
  bool ok = sock_->WriteAll(buf_, err);
  buf_.clear();
  return ok;
}

bool BufWriter::AppendLocked(std::span<const uint8_t> p, std::string& err) {
  if (!sock_) {
    err = "writer closed";
    return false;
  }
  if (buf_.size() + p.size() > size_ && !FlushLocked(err)) return false;
  if (p.size() >= size_) {
    ++writes_;
    return sock_->WriteAll(p, err);
  }
  if (buf_.capacity() < size_) buf_.reserve(size_);
  // Grown without a fill, then copied in one call: an insert copies byte by byte.
  const size_t at = buf_.size();
  buf_.resize(at + p.size());
  if (!p.empty()) std::memcpy(buf_.data() + at, p.data(), p.size());
  return true;
}

bool BufWriter::AppendMadeLocked(size_t n, const Make& make, std::string& err) {
  if (!sock_) {
    err = "writer closed";
    return false;
  }
  if (buf_.size() + n > size_ && !FlushLocked(err)) return false;
  if (n >= size_) {
    std::vector<uint8_t> whole(n);
    make(whole.data());
    ++writes_;
    return sock_->WriteAll(whole, err);
  }
  if (buf_.capacity() < size_) buf_.reserve(size_);
  const size_t at = buf_.size();
  buf_.resize(at + n);
  make(buf_.data() + at);
  return true;
}

void BufWriter::Reset() {
  std::lock_guard lock(mu_);
  buf_ = {};
  sock_.reset();
}

}  // namespace korvex::net
