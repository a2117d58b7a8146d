// The analytics collector's admission: who gets a decode and a place to wait for one, by what
// each address has cost lately, and how many posts and entry bytes each address may store.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <tuple>

#include "platform/foundation/Clock.h"
#include "service/AnalyticsCollector.h"

namespace service {

namespace {

// A waiter looks at the platform clock this often: tests move it by hand.
constexpr int kDecodeWaitSliceMs = 10;

}  // namespace

AnalyticsCollector::Admission AnalyticsCollector::takeDecode(const std::string& address, std::size_t postedBytes) {
  std::unique_lock lock(decodeMutex_);
  if (storeState_ == StoreState::Failed) return Admission::Failed;
  const auto clock = platform::Clock::current();
  const double now = clock->monotonic();
  const std::size_t slots = std::max<std::size_t>(limits_.decodesAtOnce, 1);
  AddressShare& mine = shareOf(address, now);
  // Every post costs its bytes, answered busy or not: a flood is costly before any of it is decoded.
  charge(mine, static_cast<double>(postedBytes), now);
  if (storeState_ == StoreState::Open && decoding_ < slots) {
    ++decoding_;
    ++mine.decoding;
    mine.servedAt = ++decodeTurns_;
    relist(address, mine);
  } else {
    if (decodeWaiters_.size() >= limits_.decodesWaiting) {
      DecodeWaiter* taken = placeFor(address, now);
      if (!taken) {
        relist(address, mine);
        return Admission::Busy;
      }
      removeWaiter(taken);
      taken->state = DecodeWaiter::State::Dropped;
      decodeFree_.notify_all();
    }
    DecodeWaiter me{address, ++decodeArrivals_};
    decodeWaiters_.push_back(&me);
    ++mine.waiting;
    relist(address, mine);
    const double until = now + limits_.decodeWaitSeconds;
    const double firstUntil = now + std::max(limits_.decodeWaitSeconds, limits_.firstInLineWaitSeconds);
    // In short slices: the wait is on the platform clock. The waiter a freed decode goes to next
    // waits on while decodes are running (one of them ends within about a decode's time): an
    // envelope cheaper than the rest is not answered busy just because every decode is long.
    while (me.state == DecodeWaiter::State::Waiting && storeState_ != StoreState::Failed) {
      const double t = clock->monotonic();
      if (t >= firstUntil) break;
      if (t >= until && (storeState_ != StoreState::Open || decoding_ == 0 || nextServed(t) != &me)) break;
      decodeFree_.wait_for(lock, std::chrono::milliseconds(kDecodeWaitSliceMs));
    }
    if (me.state == DecodeWaiter::State::Waiting) removeWaiter(&me);
    if (me.state != DecodeWaiter::State::Granted)
      return storeState_ == StoreState::Failed ? Admission::Failed : Admission::Busy;
  }
  if (holdDecodes_) {
    // Until released: a test under load may take long to come to it.
    ++heldDecodes_;
    decodeFree_.wait_for(lock, std::chrono::seconds(120), [this] { return !holdDecodes_ || heldPasses_ > 0; });
    if (holdDecodes_ && heldPasses_ > 0) --heldPasses_;
    --heldDecodes_;
  }
  return Admission::Granted;
}

void AnalyticsCollector::releaseDecode(const std::string& address, std::size_t decodedBytes) {
  std::lock_guard lock(decodeMutex_);
  const double now = platform::Clock::current()->monotonic();
  const double bytes = static_cast<double>(decodedBytes);
  if (bytes > 0) {
    const double scale = costScale(now);
    const bool firstKnown = decodedBytes_ <= 0;
    decodedBytes_ += bytes * scale;
    decodedSquares_ += bytes * bytes * scale;
    // A typical decode is known now: the addresses seen before it, charged nothing then, are
    // charged it as any newcomer, or a flood that began with the service would rank ahead of
    // every address that came a moment later.
    if (firstKnown) {
      const double typical = typicalDecode() * scale;
      for (auto& [source, share] : shares_) {
        if (!share.uncharged) continue;
        share.uncharged = false;
        share.scaled += typical;
        share.provisional += typical;
        relist(source, share);
      }
    }
  }
  if (auto it = shares_.find(address); it != shares_.end()) {
    --it->second.decoding;
    // Served: what it was charged as a newcomer gives way to what it cost.
    it->second.scaled -= it->second.provisional;
    it->second.provisional = 0;
    it->second.uncharged = false;
    charge(it->second, bytes, now);
    relist(address, it->second);
  }
  // Handed on directly: nobody arriving meanwhile takes it from those that waited.
  DecodeWaiter* next = storeState_ == StoreState::Open ? nextServed(now) : nullptr;
  if (next) grant(next);
  else --decoding_;
  decodeFree_.notify_all();
}

void AnalyticsCollector::grant(DecodeWaiter* waiter) {
  removeWaiter(waiter);
  AddressShare& share = shares_.at(waiter->address);
  ++share.decoding;
  share.servedAt = ++decodeTurns_;
  relist(waiter->address, share);
  waiter->state = DecodeWaiter::State::Granted;
}

// The store has opened: the decodes go to those that waited for it.
void AnalyticsCollector::grantWaiting(double now) {
  const std::size_t slots = std::max<std::size_t>(limits_.decodesAtOnce, 1);
  while (decoding_ < slots) {
    DecodeWaiter* next = nextServed(now);
    if (!next) break;
    grant(next);
    ++decoding_;
  }
}

double AnalyticsCollector::costScale(double now) {
  const double halfLife = std::max(limits_.costHalfLifeSeconds, 1e-3);
  if (!costEpoch_) costEpoch_ = now;
  double exponent = (now - *costEpoch_) / halfLife;
  // Far from the epoch (hours): everything back to a scale of 1 at `now`, once.
  constexpr double kRescaleAt = 256;
  if (exponent > kRescaleAt) {
    const double factor = std::exp2(-exponent);
    idleShares_.clear();
    for (auto& [address, share] : shares_) {
      share.scaled *= factor;
      share.provisional *= factor;
      share.idle.reset();
      relist(address, share);
    }
    decodedBytes_ *= factor;
    decodedSquares_ *= factor;
    costEpoch_ = now;
    exponent = 0;
  }
  return std::exp2(exponent);
}

double AnalyticsCollector::typicalDecode() const { return decodedBytes_ > 0 ? decodedSquares_ / decodedBytes_ : 0; }

void AnalyticsCollector::charge(AddressShare& share, double bytes, double now) {
  if (bytes > 0) share.scaled += bytes * costScale(now);
}

// Keeps the address in idleShares_ by its cost exactly while it holds no place.
void AnalyticsCollector::relist(const std::string& address, AddressShare& share) {
  if (share.idle) idleShares_.erase(*share.idle);
  share.idle.reset();
  if (share.decoding == 0 && share.waiting == 0) share.idle = idleShares_.emplace(share.scaled, address);
}

AnalyticsCollector::AddressShare& AnalyticsCollector::shareOf(const std::string& address, double now) {
  const double scale = costScale(now);
  if (auto it = shares_.find(address); it != shares_.end()) {
    // Faded to less than a byte and holding no place: its turns are forgotten too, as good as any
    // other quiet address (but not new: it was served).
    AddressShare& share = it->second;
    if (share.idle && share.scaled < scale) {
      share.scaled = share.provisional = 0;
      share.servedAt = 0;
      relist(address, share);
    }
    return share;
  }
  const double typical = typicalDecode() * scale;
  if (shares_.size() >= std::max<std::size_t>(limits_.maxAddresses, 1) && !idleShares_.empty()) {
    // The idle address whose cost is nearest what it would be charged coming back.
    auto nearest = idleShares_.lower_bound(typical);
    if (nearest == idleShares_.end() ||
        (nearest != idleShares_.begin() && typical - std::prev(nearest)->first < nearest->first - typical))
      nearest = std::prev(nearest);
    shares_.erase(nearest->second);
    idleShares_.erase(nearest);
  }
  AddressShare& share = shares_[address];
  share.scaled = typical;
  share.provisional = typical;
  share.uncharged = typical <= 0;
  return share;
}

double AnalyticsCollector::claimOf(const AddressShare& share, double scale, std::size_t places) const {
  // A place is taken to cost an envelope's bound before its entry is known: among addresses that
  // cost little, the places held decide.
  return (share.scaled / scale + static_cast<double>(limits_.maxEnvelopeBytes)) * static_cast<double>(places);
}

// The waiter whose place a newcomer takes when every place is taken: the newest of the address
// whose claim on the places is largest (the one served most recently among equals), and only
// when that claim is larger than the newcomer's address would have with the place, or as large
// and the newcomer's address was served less recently. An address never takes a place from
// itself.
AnalyticsCollector::DecodeWaiter* AnalyticsCollector::placeFor(const std::string& address, double now) {
  const double scale = costScale(now);
  DecodeWaiter* most = nullptr;
  double mostClaim = 0;
  std::uint64_t mostServed = 0;
  for (DecodeWaiter* waiter : decodeWaiters_) {
    if (waiter->address == address) continue;
    const AddressShare& share = shares_.at(waiter->address);
    const double claim = claimOf(share, scale, share.decoding + share.waiting);
    if (!most ||
        std::tuple(claim, share.servedAt, waiter->arrival) > std::tuple(mostClaim, mostServed, most->arrival)) {
      most = waiter;
      mostClaim = claim;
      mostServed = share.servedAt;
    }
  }
  if (!most) return nullptr;
  const AddressShare& mine = shares_.at(address);
  const double ours = claimOf(mine, scale, mine.decoding + mine.waiting + 1);
  if (mostClaim > ours || (mostClaim == ours && mostServed > mine.servedAt)) return most;
  return nullptr;
}

// Round the addresses by what they cost, not the posts: the waiter of the address whose claim
// with one decode more is smallest, then the one served least recently, then the first to come.
AnalyticsCollector::DecodeWaiter* AnalyticsCollector::nextServed(double now) {
  const double scale = costScale(now);
  DecodeWaiter* best = nullptr;
  double bestClaim = 0;
  std::uint64_t bestServed = 0;
  for (DecodeWaiter* waiter : decodeWaiters_) {
    const AddressShare& share = shares_.at(waiter->address);
    const double claim = claimOf(share, scale, share.decoding + 1);
    if (!best ||
        std::tuple(claim, share.servedAt, waiter->arrival) < std::tuple(bestClaim, bestServed, best->arrival)) {
      best = waiter;
      bestClaim = claim;
      bestServed = share.servedAt;
    }
  }
  return best;
}

void AnalyticsCollector::removeWaiter(DecodeWaiter* waiter) {
  decodeWaiters_.erase(std::find(decodeWaiters_.begin(), decodeWaiters_.end(), waiter));
  AddressShare& share = shares_.at(waiter->address);
  --share.waiting;
  relist(waiter->address, share);
}

void AnalyticsCollector::holdDecodes(bool hold) {
  std::lock_guard lock(decodeMutex_);
  holdDecodes_ = hold;
  heldPasses_ = 0;
  decodeFree_.notify_all();
}

void AnalyticsCollector::passHeldDecode() {
  std::lock_guard lock(decodeMutex_);
  ++heldPasses_;
  decodeFree_.notify_all();
}

std::size_t AnalyticsCollector::heldDecodes() {
  std::lock_guard lock(decodeMutex_);
  return heldDecodes_;
}

std::size_t AnalyticsCollector::waitingDecodes() {
  std::lock_guard lock(decodeMutex_);
  return decodeWaiters_.size();
}

void AnalyticsCollector::refill(Bucket& b, double now) const {
  if (now > b.at) {
    b.tokens = std::min(limits_.postBurst, b.tokens + (now - b.at) * limits_.postsPerSecond);
    b.bytes = std::min(limits_.storedBytesBurst, b.bytes + (now - b.at) * limits_.storedBytesPerSecond);
    b.at = now;
  }
}

// Orders the bucket by when both its posts and its bytes are whole again.
void AnalyticsCollector::reindex(const std::string& source, Bucket& b) {
  auto untilWhole = [](double missing, double rate) { return missing <= 0 ? 0 : rate > 0 ? missing / rate : 1e18; };
  const double whole = b.at + std::max(untilWhole(limits_.postBurst - b.tokens, limits_.postsPerSecond),
                                       untilWhole(limits_.storedBytesBurst - b.bytes, limits_.storedBytesPerSecond));
  if (b.whole != bucketsByWhole_.end()) bucketsByWhole_.erase(b.whole);
  b.whole = bucketsByWhole_.emplace(whole, source);
}

AnalyticsCollector::Bucket& AnalyticsCollector::bucketOf(const std::string& source, double now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= std::max<std::size_t>(limits_.maxAddresses, 1)) {
      buckets_.erase(bucketsByWhole_.begin()->second);
      bucketsByWhole_.erase(bucketsByWhole_.begin());
    }
    it =
        buckets_.emplace(source, Bucket{limits_.postBurst, now, limits_.storedBytesBurst, bucketsByWhole_.end()}).first;
  }
  refill(it->second, now);
  return it->second;
}

bool AnalyticsCollector::allowPost(const std::string& source) {
  std::lock_guard lock(mutex_);
  Bucket& b = bucketOf(source, platform::Clock::current()->monotonic());
  const bool allowed = b.tokens >= 1;
  if (allowed) b.tokens -= 1;
  reindex(source, b);
  return allowed;
}

double AnalyticsCollector::storedBytesWait(const std::string& source, double bytes) {
  std::lock_guard lock(mutex_);
  return storedBytesWaitLocked(source, bytes);
}

double AnalyticsCollector::storedBytesWaitLocked(const std::string& source, double bytes) {
  Bucket& b = bucketOf(source, platform::Clock::current()->monotonic());
  // An entry larger than the burst needs the whole burst.
  const double missing = std::min(bytes, limits_.storedBytesBurst) - b.bytes;
  reindex(source, b);
  if (missing <= 0) return 0;
  return limits_.storedBytesPerSecond > 0 ? missing / limits_.storedBytesPerSecond : 3600;
}

double AnalyticsCollector::takeStoredBytes(const std::string& source, double bytes) {
  std::lock_guard lock(mutex_);
  const double wait = storedBytesWaitLocked(source, bytes);
  if (wait > 0) return wait;
  Bucket& b = buckets_.at(source);
  b.bytes -= bytes;
  reindex(source, b);
  return 0;
}

// What was taken and not kept (less than none when more was kept than claimed).
void AnalyticsCollector::returnStoredBytes(const std::string& source, double bytes) {
  std::lock_guard lock(mutex_);
  Bucket& b = bucketOf(source, platform::Clock::current()->monotonic());
  b.bytes = std::min(limits_.storedBytesBurst, b.bytes + bytes);
  reindex(source, b);
}

}  // namespace service
