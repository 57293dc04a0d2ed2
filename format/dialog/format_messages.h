// The texts the format dialog shows for the outcome of a run.
#pragma once

#include <windows.h>

#include <string>

#include "format_state.h"

// String identifiers of the program's catalog.
inline constexpr UINT IDS_NO_SENSE = 159;
inline constexpr UINT IDS_MEDIUM_ERROR = 162;
inline constexpr UINT IDS_FORMAT_SUCCESS = 171;
inline constexpr UINT IDS_SUCCESS_CAPTION = 172;
inline constexpr UINT IDS_SENSE_FORMAT = 173;
inline constexpr UINT IDS_WARNING_CAPTION = 175;
inline constexpr UINT IDS_CANCELLED_BY_USER = 177;
inline constexpr UINT IDS_VERIFY_ERROR = 178;
inline constexpr UINT IDS_UNKNOWN_ERROR = 179;
inline constexpr UINT IDS_ERASE_WARNING = 217;
inline constexpr UINT IDS_DRIVE_IN_USE = 270;
inline constexpr UINT IDS_ERROR_CAPTION = 269;

// A string of the catalog in force ("" when it has none).
std::string LoadText(UINT id);

// The text for a failure code (ShowDriveError): an internal failure as
// "Medium error." with its module and line, a drive failure as the text of
// its sense byte with the sense key, code and qualifier.
std::string DriveErrorText(DWORD code);

// The text for a failed verification (ShowVerifyError).
std::string VerifyErrorText(const VerifyError& error);
