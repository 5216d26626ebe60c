#include "file_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace app::file_util {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

std::string fmt_not_a_folder(const fs::path& p) { return p.string() + " is not a folder"; }

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

bool is_temp_name_of(std::string_view name, std::string_view prefix) {
    static constexpr std::string_view kTempChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           name.substr(prefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

// Temporary files of earlier saves of `target` that a killed process left behind: our own name
// pattern, a plain file of our own user, and no save holding its lock (a running save keeps its
// temporary file locked until the rename). Failures are ignored: this only tidies up.
void remove_stale_temps(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path();
        if (!is_temp_name_of(candidate.filename().string(), prefix)) continue;
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Still the same file under that name (not a new save's, made since it was opened).
            struct stat now {};
            if (::lstat(candidate.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                ::unlink(candidate.c_str());
        }
        ::close(fd);
    }
}

}  // namespace

std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view text, mode_t mode) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        target = fs::weakly_canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    remove_stale_temps(dir, prefix);
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');

    // mkostemp creates the file owner-only; fchmod then gives it exactly the wanted mode.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // Held until the rename: a save that starts meanwhile knows this file is not stale.
    (void)::flock(fd, LOCK_EX);
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(name.data());
        ::close(fd);
        return std::unexpected(errno_text(err));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, text)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::rename(name.data(), target.c_str()) != 0) return fail(errno);
    // The content reached the disk with fsync; closing can report nothing more about it.
    ::close(fd);
    // Makes the rename itself durable; a failure here leaves a complete file either way.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    if (!fs::is_directory(dir, ec)) return std::unexpected(fmt_not_a_folder(dir));
    return {};
}

std::expected<void, std::string> narrow_to(const fs::path& path, mode_t allowed) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(errno_text(errno));
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~allowed) == 0) return {};
    if (::chmod(path.c_str(), st.st_mode & 07777 & allowed) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<fs::path, std::string> keep_copy(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_text(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } in_closer{in};
    int out = -1;
    fs::path name = to;
    for (int n = 1; out < 0; ++n) {
        out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0) break;
        if (errno != EEXIST || n > 1000) return std::unexpected(errno_text(errno));
        name = to;
        name += "-" + std::to_string(n);
    }
    Close out_closer{out};
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got > 0 && !write_all(out, std::string_view(buf, static_cast<std::size_t>(got))))) {
            const int saved = errno;
            ::unlink(name.c_str());
            return std::unexpected(errno_text(saved));
        }
        if (got == 0) break;
    }
    if (::fsync(out) != 0) {
        const int saved = errno;
        ::unlink(name.c_str());
        return std::unexpected(errno_text(saved));
    }
    return name;
}

}  // namespace app::file_util
