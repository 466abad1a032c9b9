// ZIP package archives: reading, and the store's installation and removal of versions.
// Nothing of an archive reaches "installed" before every entry is unpacked into a fresh
// staging folder and checked; publishing is one rename.
#include "mods/mod_zip.h"

#include "config/crc32.h"
#include "mods/mod_store.h"

#include <zlib.h>

#include <fstream>
#include <system_error>

namespace KelvarothV4 {

namespace fs = std::filesystem;

namespace {

// Stores the text when the caller passed a string and hands back false, so a check can report and
// leave in one return statement. A null `error` just drops the message.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Does no range check of its own: the caller must already know that `at + 1` lies inside the
// buffer. ZIP fields are little-endian and may sit at odd offsets, hence the assembly byte by
// byte.
uint16_t le16(const ModBytes& b, uint64_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Needs four readable bytes at `at`. The bytes 50 4B 01 02 come out as 0x02014B50. Each byte is
// widened before its shift, because a plain int would take a high top byte into the sign bit.
uint32_t le32(const ModBytes& b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Raw deflate into exactly `size` bytes; more or less output, or a stream that does not
// finish within the input, is a failure.
bool inflate_exact(const uint8_t* in, uint32_t in_size, uint32_t size, ModBytes& out) {
    // Deflate cannot expand past 258 bytes per two bits; a larger claim is refused before
    // its buffer is reserved.
    if (uint64_t(size) > (uint64_t(in_size) + 1) * 1032) return false;
    // The buffer has its final size before zlib starts, so one inflate call can do the whole job.
    // Ten compressed bytes may claim at most 11 * 1032 = 11352 bytes here.
    out.assign(size, 0);
    uint8_t spare = 0;
    z_stream zs{};
    // Negative window bits select raw deflate; ZIP payloads carry no zlib header or trailer that
    // inflate could check.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = in_size;
    // An empty vector may return a null data pointer, which zlib rejects as output even when no
    // room is offered. The spare byte lets an empty entry run to its end marker.
    zs.next_out = size ? out.data() : &spare;
    zs.avail_out = size;
    const int rc = inflate(&zs, Z_FINISH);
    // Z_STREAM_END alone would accept a stream that stops early, so the byte count has to match
    // too. A stream that wants more room than `size` never reaches Z_STREAM_END.
    const bool ok = rc == Z_STREAM_END && zs.total_out == size;
    inflateEnd(&zs);
    return ok;
}

}  // namespace

// Finds the end record, then walks the central directory, checking each record before it is added.
// Nothing is unpacked here. On failure `entries` may hold the records accepted so far, so callers
// must use it only after true.
bool zip_read_directory(const ModBytes& a, std::vector<ZipEntry>& entries, std::string* error) {
    entries.clear();
    const uint64_t n = a.size();
    if (n < 22) return fail(error, "not a ZIP archive");
    uint64_t end = UINT64_MAX;
    if (le32(a, n - 22) == 0x06054B50u) {
        end = n - 22;
    } else {
        // The end record is 22 bytes followed by a comment of up to 65535, so it cannot start
        // earlier than 65557 bytes before the end. With n = 1000 and a 10-byte comment, the search
        // begins at 977 and stops at 968.
        const uint64_t lowest = n > 65557 ? n - 65557 : 0;
        for (uint64_t at = n - 23 + 1; at-- > lowest;) {
            if (at + 4 <= n && le32(a, at) == 0x06054B50u && at + 22 <= n) {
                end = at;
                break;
            }
        }
    }
    if (end == UINT64_MAX) return fail(error, "ZIP end record is missing");
    const uint32_t count = le16(a, end + 10);
    const uint64_t dir_size = le32(a, end + 12), dir_offset = le32(a, end + 16);
    // Both values come from 32-bit fields and are added in 64 bits, so the sum cannot wrap past
    // the check.
    if (count > kZipMaxEntries || dir_offset + dir_size > n) return fail(error, "ZIP central directory is invalid");
    if (count == 0) return fail(error, "archive root does not contain manifest.toml");
    uint64_t at = dir_offset, expanded = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 46 > n || le32(a, at) != 0x02014B50u) return fail(error, "ZIP entry record is invalid");
        if (le16(a, at + 8) & 1) return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = le16(a, at + 10);
        if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
        e.crc = le32(a, at + 16);
        e.compressed_size = le32(a, at + 20);
        e.uncompressed_size = le32(a, at + 24);
        const uint64_t name_len = le16(a, at + 28), extra_len = le16(a, at + 30), comment_len = le16(a, at + 32);
        e.local_header_offset = le32(a, at + 42);
        if (at + 46 + name_len + extra_len + comment_len > n) return fail(error, "ZIP entry name is truncated");
        e.name.assign(reinterpret_cast<const char*>(a.data() + at + 46), size_t(name_len));
        // Backslashes become slashes before the name is judged, so the directory test and
        // safe_archive_name see the same separators that extraction uses later.
        for (char& c : e.name)
            if (c == '\\') c = '/';
        e.is_directory = !e.name.empty() && e.name.back() == '/';
        const std::string checked = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (!safe_archive_name(checked)) return fail(error, "unsafe ZIP path: " + e.name);
        // Adds up claimed sizes, which is enough to bound the real output: zip_entry_data fails
        // when an entry does not yield exactly its claimed size.
        expanded += e.uncompressed_size;
        if (expanded > kZipMaxExpandedBytes) return fail(error, "expanded archive exceeds the size limit");
        entries.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    return true;
}

// Unpacks one entry from the sizes and checksum of its central record. The local header only
// serves to locate the payload. `data` may already be filled when the checksum fails.
bool zip_entry_data(const ModBytes& a, const ZipEntry& e, ModBytes& data, std::string* error) {
    const uint64_t n = a.size(), at = e.local_header_offset;
    if (at + 30 > n || le32(a, at) != 0x04034B50u) return fail(error, "ZIP local entry is invalid");
    // The name and extra lengths are read again from the local header, since its extra field may
    // differ in length from the central one.
    const uint64_t start = at + 30 + le16(a, at + 26) + le16(a, at + 28);
    if (start + e.compressed_size > n) return fail(error, "ZIP entry payload is invalid");
    if (e.method == 0) {
        if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
        data.assign(a.begin() + ptrdiff_t(start), a.begin() + ptrdiff_t(start + e.compressed_size));
    } else if (!inflate_exact(a.data() + start, e.compressed_size, e.uncompressed_size, data)) {
        return fail(error, "cannot inflate ZIP entry: " + e.name);
    }
    if (crc32_compute(data.data(), data.size()) != e.crc) return fail(error, "ZIP entry checksum failed: " + e.name);
    return true;
}

// Is `path` the folder `base` / one / two, spelled without any detour?
static bool is_child_folder(const fs::path& base, const fs::path& path) {
    // Works on the spelling alone and never looks at the disk. "installed/../x" against
    // "installed" becomes "../x" and is refused; the base itself becomes "." and is refused too.
    // The depth is not counted, so both "manifest.toml" and deeper files pass.
    const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty()) return false;
    for (const fs::path& part : rel)
        if (part == ".." || part == "." || part.empty()) return false;
    return true;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* id, std::string* version,
                                        std::string* error) {
    ModBytes bytes;
    if (!read_file(archive, bytes, error)) return false;
    std::vector<ZipEntry> entries;
    if (!zip_read_directory(bytes, entries, error)) return false;
    bool has_manifest = false;
    // The name must match exactly at the archive root; "sub/manifest.toml" does not count.
    for (const ZipEntry& e : entries) has_manifest = has_manifest || (!e.is_directory && e.name == "manifest.toml");
    if (!has_manifest) return fail(error, "archive root does not contain manifest.toml");

    std::error_code ec;
    const fs::path staging_root = root_ / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec) return fail(error, "cannot create install staging root: " + ec.message());
    // The name derives from the archive's bytes, so the same archive maps to the same folder and a
    // leftover one blocks its next installation.
    const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
    // symlink_status does not follow links, so even a dangling link counts as existing.
    if (fs::exists(fs::symlink_status(staging, ec)))
        return fail(error, "install staging path already exists; remove " + staging.string());
    if (!fs::create_directory(staging, ec) || ec)
        return fail(error, "cannot create staging directory: " + (ec ? ec.message() : std::string("already exists")));

    // From here on every failure takes the staging folder away again.
    auto abandon = [&](std::string text) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(error, std::move(text));
    };
    for (const ZipEntry& e : entries) {
        // Without its trailing slash a directory name has no empty last part, which
        // is_child_folder would refuse.
        const std::string name = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        const fs::path target = (staging / name).lexically_normal();
        if (!is_child_folder(staging, target)) return abandon("unsafe ZIP path: " + e.name);
        if (e.is_directory) {
            fs::create_directories(target, ec);
            if (ec) return abandon("cannot create archive directory: " + ec.message());
            continue;
        }
        ModBytes data;
        std::string why;
        if (!zip_entry_data(bytes, e, data, &why)) return abandon(why);
        // Archives may omit directory entries, so parents are made on demand.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return abandon("cannot create archive parent directory: " + ec.message());
        // The staging folder is new and only ever holds what this loop made, so no link can
        // redirect the write.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        // Closing flushes the buffered bytes, so a full disk may show only now; the stream is
        // therefore tested after this.
        out.close();
        if (!out) return abandon("cannot extract archive entry: " + e.name);
    }

    ModPackage package;
    std::string why;
    if (!read_manifest(staging / "manifest.toml", package, &why)) return abandon(why);
    if (!developer_channel_available_ && !strip_developer_features(package))
        return abandon("this package contains only developer-channel features, which are not available in this build");
    if (!safe_version_folder_name(package.version))
        return abandon("package version cannot be used as a folder name: " + package.version);
    // The id comes from the manifest as well, so the joined path is checked again. A version of
    // "." would normalise to "id/", whose empty last part is refused.
    const fs::path final_place = installed_root() / package.id / package.version;
    if (!is_child_folder(installed_root(), final_place))
        return abandon("package version cannot be used as a folder name: " + package.version);
    // Looks at the disk, not the catalogue, so a folder that was never scanned is not overwritten
    // either.
    if (fs::exists(fs::symlink_status(final_place, ec))) return abandon("package version is already installed");
    fs::create_directories(final_place.parent_path(), ec);
    if (ec) return abandon("cannot create package directory: " + ec.message());
    // Staging and the final place share the root, so this is normally a move within one file
    // system. The catalogue is touched only after it succeeds.
    fs::rename(staging, final_place, ec);
    if (ec) return abandon("cannot publish installed package: " + ec.message());

    package.directory = final_place;
    package.origin = ModPackageOrigin::installed;
    // The manifest's paths were joined under the staging folder.
    for (ModOverlay& o : package.overlays) o.file = final_place / o.file.lexically_relative(staging);
    for (ModDerivedDisc& d : package.derived_discs) d.patch = final_place / d.patch.lexically_relative(staging);
    const auto it = packages_.find(package.id);
    if (it != packages_.end())
        for (const auto& [v, p] : it->second)
            if (p.origin == ModPackageOrigin::bundled) package.overrides_bundled = true;
    if (id) *id = package.id;
    if (version) *version = package.version;
    const std::string pid = package.id, pver = package.version;
    // A record already held under the same id and version is replaced.
    packages_[pid][pver] = std::move(package);
    return true;
}

// Refuses while the version is in use, then deletes the folder and finally the catalogue record.
// The selection is left as it is.
bool ModPackageManager::remove_version(const std::string& id, const std::string& version, std::string* error) {
    const ModPackage* selected = selected_package(id);
    // Being selected is not enough to block removal; at least one feature must be on.
    if (selected && selected->version == version) {
        for (const ModFeature& f : selected->features)
            if (mod_feature_on(*selected, selection_of(id), f)) return fail(error, "cannot remove an active package version");
    }
    for (const auto& [other_id, versions] : packages_) {
        if (other_id == id) continue;
        const ModPackage* other = selected_package(other_id);
        if (!other) continue;
        bool on = false;
        for (const ModFeature& f : other->features) on = on || mod_feature_on(*other, selection_of(other_id), f);
        if (!on) continue;
        // Only other packages with a feature switched on count. A match blocks removal even if
        // another installed version would also meet the range.
        for (const ModRequirement& d : other->dependencies)
            if (d.id == id && version_satisfies(version, d.version))
                return fail(error, "cannot remove a version required by " + other_id);
    }
    const auto it = packages_.find(id);
    if (it == packages_.end() || !it->second.count(version)) return fail(error, "package version is not installed");
    const ModPackage& package = it->second.at(version);
    if (package.origin == ModPackageOrigin::bundled)
        return fail(error, "cannot remove a bundled package; it ships with the game");
    // Only a folder of the installed tree is ever deleted.
    if (!safe_version_folder_name(version) || !is_child_folder(installed_root(), package.directory))
        return fail(error, "cannot remove package version: its folder is outside " + installed_root().string());
    std::error_code ec;
    fs::remove_all(package.directory, ec);
    // If deletion fails, the record stays in the catalogue, though some of the files may be gone.
    if (ec) return fail(error, "cannot remove package version: " + ec.message());
    // `package` refers into this map and must not be used from here on.
    it->second.erase(version);
    // Drops the id with its last version, so no entry without versions is left behind.
    if (it->second.empty()) packages_.erase(it);
    return true;
}

}  // namespace KelvarothV4
