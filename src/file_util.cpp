#include "file_util.hpp"

#include <fcntl.h>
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

std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view text, mode_t mode) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        target = fs::weakly_canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');

    // mkostemp creates the file owner-only; fchmod then gives it exactly the wanted mode.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(name.data());
        return std::unexpected(errno_text(err));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, text)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return std::unexpected(errno_text(err));
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return std::unexpected(errno_text(err));
    }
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
