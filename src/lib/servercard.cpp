/*
 * Derives a card's identity as one string and compares cards through it alone.
 */
#include "lib/servercard.h"

namespace vesk {

std::string GetUid(const vesklib::ServerCard& card) {
  if (card.login().empty() && card.password().empty()) return card.url();
  // Both separators stay when one part is empty: login "a" with url "u" gives "a:@u".
  return card.login() + ":" + card.password() + "@" + card.url();
}

bool IsSame(const vesklib::ServerCard& a, const vesklib::ServerCard& b) { return GetUid(a) == GetUid(b); }

vesklib::ServerCard ServerFromUrl(const std::string& url) {
  vesklib::ServerCard card;
  card.set_url(url);
  return card;
}

}  // namespace vesk
