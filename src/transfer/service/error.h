// The system's error record: what the node reports to its HTTP clients and
// what the services it calls report back.
#pragma once

#include <string_view>

#include "utils/http/error_record.h"

namespace transfer::service {

// One failure: HTTP status (never encoded or decoded), code ("errno") and
// reason ("errmsg"), with the text form "<Error(http:%d code:%d reason:%s)>".
// The record of the JSON services the node calls, so that their failures
// pass through the node's replies unchanged.
using Error = utils::http::ErrorRecord;

// The shared error values. Callers copy them and never change them; a
// different status or reason needs a record of its own. Recognise them by Code.
inline const Error ErrNotAllowed{403, 106, "not allowed"};
inline const Error ErrInvalidParam{400, 107, "invalid param"};
inline const Error ErrResourceNotFound{404, 108, "resouece not found"};
inline const Error ErrInternalServiceAccessFailed{500, 120, "internal service access failed"};
inline const Error ErrZoneAccessFailed{500, 150, "zone access failed"};
inline const Error ErrDBFailed{500, 151, "db failed"};
inline const Error ErrStorageNotFound{500, 152, "storage not found"};
inline const Error ErrNoStorage{500, 153, "no storage space"};
inline const Error ErrPortAllocationFailed{500, 154, "port allocation failed"};

// Code of any other failure answered by the node's HTTP API (with status 500).
inline constexpr int kInternalErrorCode = 100;

// A new record for any other failure: status 500, code 100, the error's text as reason.
Error InternalError(std::string_view text);
// The same for an error record: its text form becomes the reason.
Error InternalError(const Error& err);

}  // namespace transfer::service
