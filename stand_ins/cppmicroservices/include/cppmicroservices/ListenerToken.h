/*
 * Wraps a listener's numeric id in a move-only handle, so that an id is not duplicated by
 * accident; only ServiceListeners can make a token from an id or read it back.
 */
#ifndef CPPMICROSERVICES_LISTENERTOKEN_H
#define CPPMICROSERVICES_LISTENERTOKEN_H

#include <cppmicroservices/FrameworkExport.h>

#include <cstdint>

namespace cppmicroservices {

using ListenerTokenId = std::uint64_t;

// Identifies one listener registration. Move-only; id 0 means "no listener".
// Destroying a token does not remove its listener.
class US_Framework_EXPORT ListenerToken {
 public:
  ListenerToken() : tokenId(0) {}

  ListenerToken(ListenerToken const&) = delete;
  ListenerToken& operator=(ListenerToken const&) = delete;

  ListenerToken(ListenerToken&& other) noexcept : tokenId(other.tokenId) { other.tokenId = 0; }
  ListenerToken& operator=(ListenerToken&& other) noexcept {
    // Without this test, a self-move would zero the token's own id.
    if (this != &other) {
      // The id held before is simply overwritten; its listener stays registered.
      tokenId = other.tokenId;
      other.tokenId = 0;
    }
    return *this;
  }

  explicit operator bool() const { return tokenId != 0; }

 private:
  friend class ServiceListeners;

  explicit ListenerToken(ListenerTokenId _tokenId) : tokenId(_tokenId) {}
  ListenerTokenId Id() const { return tokenId; }

  ListenerTokenId tokenId;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_LISTENERTOKEN_H
