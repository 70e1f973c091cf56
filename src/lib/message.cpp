/*
 * Attaches a file to a message, settling every size limit before reading the content or touching
 * the message.
 */
#include "lib/message.h"

#include <cerrno>
#include <sys/stat.h>

#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk {

Status AddFile(vesklib::UserMessage& msg, const std::string& path, int64_t max_size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  auto size = static_cast<uint64_t>(st.st_size);
  // The sign is tested before the cast, which would turn -1 into a huge limit.
  if (max_size < 0 || size > static_cast<uint64_t>(max_size)) return Fail(ErrorKind::kLimit, kErrFileBiggerThanMessage);
  // total stays <= max_size, so max_size - total cannot wrap.
  const auto max = static_cast<uint64_t>(max_size);
  uint64_t total = size;
  for (const auto& f : msg.files()) {
    // With max 10 and a new file of 6, an attached 3 makes 9; a further 2 exceeds the remaining 1
    // and fails.
    if (f.size() > max - total) return Fail(ErrorKind::kLimit, kErrTooManyFiles);
    total += f.size();
  }
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  vesklib::File* file = msg.add_files();
  file->set_filename(BaseName(path));
  file->set_size(size);
  file->set_data(data->data(), data->size());
  vesklib::ConversationStatus status;
  status.set_uuid(NewUuid());
  *msg.mutable_status() = std::move(status);
  return {};
}

}  // namespace vesk
