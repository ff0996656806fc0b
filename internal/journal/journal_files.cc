#include "internal/journal/journal_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace journal {
namespace {

// The fixed header's layout: every number little-endian.
constexpr char kSignature[8] = {'L', 'P', 'K', 'S', 'H', 'H', 'R', 'H'};
constexpr size_t kStateAt = 16, kSeqnumIdAt = 72, kEntriesAt = 152, kTailSeqnumAt = 160, kHeadSeqnumAt = 168,
                 kHeadRealtimeAt = 184, kTailRealtimeAt = 192, kHeaderBytes = 200;

uint64_t Little64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// The identity and size of the file at path (relative to directory
// descriptor at), or of descriptor at itself when path is empty; nullopt
// when it is none of a regular file.
std::optional<std::pair<FileIdentity, uint64_t>> RegularFile(int at, const char* path) {
  struct statx st;
  int flags = *path == '\0' ? AT_EMPTY_PATH : 0;
  if (::statx(at, path, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0 || !S_ISREG(st.stx_mode))
    return std::nullopt;
  uint64_t born = st.stx_mask & STATX_BTIME ? uint64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
  return std::pair{FileIdentity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born}, st.stx_size};
}

struct DirectoryCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OwnedDirectory = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace

bool IsJournalFile(std::string_view name) { return name.ends_with(".journal") || name.ends_with(".journal~"); }

std::optional<FileHeader> ReadFileHeader(const std::string& path) {
  common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  unsigned char bytes[kHeaderBytes];
  if (::pread(fd.get(), bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return std::nullopt;
  if (std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return std::nullopt;
  FileHeader header;
  static constexpr FileHeader::State kStates[] = {FileHeader::State::kOffline, FileHeader::State::kOnline,
                                                  FileHeader::State::kArchived};
  header.state = bytes[kStateAt] < std::size(kStates) ? kStates[bytes[kStateAt]] : FileHeader::State::kUnknown;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    header.seqnum_id += kHex[bytes[kSeqnumIdAt + i] >> 4];
    header.seqnum_id += kHex[bytes[kSeqnumIdAt + i] & 15];
  }
  header.entries = Little64(bytes + kEntriesAt);
  header.tail_seqnum = Little64(bytes + kTailSeqnumAt);
  header.head_seqnum = Little64(bytes + kHeadSeqnumAt);
  header.head_realtime_usec = Little64(bytes + kHeadRealtimeAt);
  header.tail_realtime_usec = Little64(bytes + kTailRealtimeAt);
  return header;
}

JournalFileIndex::JournalFileIndex(std::vector<std::string> directories)
    : directories_(std::move(directories)), reserve_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

template <class F>
auto JournalFileIndex::WithReserveFreed(F&& look) {
  reserve_.Reset();
  auto result = look();
  reserve_ = common::FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return result;
}

bool JournalFileIndex::List() {
  return WithReserveFreed([&] {
    std::map<std::pair<FileIdentity, std::string>, std::optional<FileHeader>> known;
    for (JournalFile& file : files_) known.emplace(std::pair{file.identity, file.path}, file.header);
    std::vector<JournalFile> listed;
    bool complete = true;
    for (const std::string& directory : directories_) {
      OwnedDirectory dir(::opendir(directory.c_str()));
      if (!dir) {
        if (errno == EMFILE || errno == ENFILE) complete = false;
        continue;
      }
      while (const dirent* entry = ::readdir(dir.get())) {
        if (!IsJournalFile(entry->d_name)) continue;
        auto regular = RegularFile(::dirfd(dir.get()), entry->d_name);
        if (!regular) continue;
        JournalFile file{.identity = regular->first,
                         .path = directory + "/" + entry->d_name,
                         .bytes = regular->second,
                         .header = {}};
        auto before = known.find({file.identity, file.path});
        file.header = before != known.end() && before->second ? before->second : ReadFileHeader(file.path);
        if (!file.header && !StillThere(file)) continue;  // deleted while it was listed
        listed.push_back(std::move(file));
      }
    }
    files_ = std::move(listed);
    return complete;
  });
}

void JournalFileIndex::RefreshOnline() {
  WithReserveFreed([&] {
    for (JournalFile& file : files_) {
      if (!file.header || file.header->state != FileHeader::State::kOffline) file.header = ReadFileHeader(file.path);
    }
    return 0;
  });
}

bool JournalFileIndex::StillThere(const JournalFile& file) const {
  auto regular = RegularFile(AT_FDCWD, file.path.c_str());
  return regular && regular->first == file.identity;
}

std::optional<JournalFileIndex::Descriptors> JournalFileIndex::OpenDescriptors() {
  return WithReserveFreed([&]() -> std::optional<Descriptors> {
    OwnedDirectory dir(::opendir("/proc/self/fd"));
    if (!dir) return std::nullopt;
    const int own = ::dirfd(dir.get());
    Descriptors open;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd == own) continue;
      ++open.open;
      if (auto regular = RegularFile(fd, "")) open.files.insert(regular->first);
    }
    return open;
  });
}

std::vector<std::string> JournalDirectories(const std::string& path, const std::string& ns) {
  if (!path.empty()) return {path};
  std::string machine;
  std::ifstream("/etc/machine-id") >> machine;
  if (machine.empty()) return {};
  std::vector<std::string> directories;
  for (const char* root : {"/var/log/journal/", "/run/log/journal/"}) {
    if (ns.empty() || ns == "*") directories.push_back(root + machine);
    if (!ns.empty() && ns != "*") directories.push_back(root + machine + "." + ns);
    if (ns != "*") continue;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(machine + ".")) directories.push_back(entry.path().string());
    }
  }
  return directories;
}

}  // namespace journal
