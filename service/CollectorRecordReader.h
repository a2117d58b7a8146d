#pragma once

// Finds the analytics collector's records in a file (CollectorStore.h): the one reader of the
// store's open and of its listings.
//
// Whatever the bytes, the reading costs time in proportion to them. The file is mapped (read
// whole where it cannot be), so looking ahead costs no system call. A payload is checked when a
// header of a record says where it is; most checks move the reading past the payload (the record
// is whole, or a header of now that checks is followed by a record or the end with no header of
// now in between, where the reading goes on). An earlier header, which has no check of its own,
// is believed only when its payload checks. Checks that move nothing (a header before bytes that
// are not its payload: a misplaced block, or a file made to be slow) are CRC'd whole up to a
// budget of the file's size and 1 MiB; past it each is made on a CRC run once over the bytes
// (RunningCheck), so every payload is still checked and every intact record found.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/CollectorStore.h"

namespace service {

class CollectorRecordReader {
 public:
  // The first `end` bytes of the file open as `fd`. `stop`, when given, is asked now and then
  // whether the reading is to end early (the open or a listing while the service stops): after a
  // bounded amount of work, inside a long payload's check too.
  CollectorRecordReader(int fd, std::uint64_t end, std::function<bool()> stop = {});
  ~CollectorRecordReader();
  CollectorRecordReader(const CollectorRecordReader&) = delete;
  CollectorRecordReader& operator=(const CollectorRecordReader&) = delete;

  // False when the bytes could be neither mapped nor read.
  bool readable() const { return data_ != nullptr || end_ == 0; }

  struct Found {
    std::optional<StoredRecord> record;  // nullopt: no intact record there
    std::uint64_t sequence = 0;          // 0 for a record of the earlier format
    std::uint64_t next = 0;              // after the record
    // No record: where the next one starts, when the payload of a header of now failed its check
    // and a record or the end starts right after it.
    std::uint64_t jump = 0;
  };
  // The record at `offset`, whole and intact, with its entry when `entry`. Records of the earlier
  // format are looked for only while `earlier`.
  Found at(std::uint64_t offset, bool earlier, bool entry);
  // Where the reading goes on after `offset`, where no record was found: the end once stopped.
  std::uint64_t after(std::uint64_t offset, const Found& failed, bool earlier);

  // The bytes before `below` are read no more: their pages go.
  void release(std::uint64_t below);

  // Whether the reading was asked to end early.
  bool stopped() const { return stopped_; }
  // Payload bytes CRC'd so far: at most three times the bytes and 1 MiB, whatever they are.
  std::uint64_t checkedBytes() const { return checked_; }
  // Places looked at for where a record starts after damage: one per byte before any record of
  // now, after one only where a sync mark's first byte is; and in the payload of a header of now,
  // before its length is believed, one where a sync mark's first byte is.
  std::uint64_t placesLookedAt() const { return steps_; }
  // Places a record was looked for at (`at`): one per record and one per stretch of damage.
  std::uint64_t placesTried() const { return tried_; }

 private:
  class RunningCheck;
  std::uint64_t resync(std::uint64_t from, bool earlier);
  bool headerWithin(std::uint64_t from, std::uint64_t to);
  // Whether to stop: asked of `stop_` after a bounded amount of work.
  bool stopNow();
  bool header(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check) const;
  bool header(std::uint64_t offset) const;
  bool earlierHeader(std::uint64_t offset, std::uint32_t& length, std::uint32_t& check, std::size_t& keyLength,
                     std::size_t& times) const;
  bool plausibleEarlier(std::uint64_t offset) const;
  bool checks(std::uint64_t from, std::uint32_t length, std::uint32_t check, bool sure, std::string* out,
              std::size_t keep);

  std::uint64_t end_;
  const char* data_ = nullptr;
  bool mapped_ = false;
  std::string held_;  // the bytes, where they could not be mapped
  std::uint64_t released_ = 0;
  std::uint64_t budget_;
  std::unique_ptr<RunningCheck> running_;  // made once the budget cannot pay for a check
  std::function<bool()> stop_;
  bool stopped_ = false;
  std::uint64_t steps_ = 0;
  std::uint64_t tried_ = 0;
  std::uint64_t nextAsk_;  // the cursor asks before each record: the reader once work is done
  std::uint64_t checked_ = 0;
};

}  // namespace service
