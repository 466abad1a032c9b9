// The hosted LAN lobby's state file: one value per line, shared by the instances of the
// program started from one folder. Changes hold a lock beside the file for the whole
// read-change-write, and the file is replaced whole (temporary file and rename), so that a
// reader never sees half a file and two writers never lose each other's change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "netplay/lan/lan_proto.h"

// The file's text for a record (the invariants restored on a copy first).
std::string qe_lan_state_text(const QeLanLobbyState& st);
// Reads the text into a fresh record; true when the endpoint line is not empty.
bool qe_lan_state_parse(std::string_view text, QeLanLobbyState* st);

bool qe_lan_state_read_file(const std::filesystem::path& path, QeLanLobbyState* st);
// False (after a message naming the file) when it cannot be replaced.
bool qe_lan_state_write_file(const std::filesystem::path& path, const QeLanLobbyState& st);

// The lock of a read-change-write on the file; waits a bounded time for another process.
class QeLanFileLock {
public:
    explicit QeLanFileLock(const std::filesystem::path& file);
    ~QeLanFileLock();
    QeLanFileLock(const QeLanFileLock&) = delete;
    QeLanFileLock& operator=(const QeLanFileLock&) = delete;
    bool held() const { return handle_ >= 0; }

private:
    int handle_ = -1;
};

// The lowercase hex SHA-256 of a lobby password; empty for an empty password.
std::string qe_lan_password_digest(std::string_view password);
// Whether a received password matches the stored digest (an empty digest matches only an
// empty password).
bool qe_lan_password_matches(std::string_view digest, std::string_view password);
