// The drive property page: made by AddPages, run by DrivePageProc, refreshed
// by RefreshDrivePage, and released through DrivePageCallback.
#pragma once

#include "prsht.h"

class CDiscShellExt;

namespace provane {

inline constexpr int kPageDiscType = 1010;
inline constexpr int kPageDriveName = 1011;
inline constexpr int kPageReads = 1012;
inline constexpr int kPageMrwValue = 1014;
inline constexpr int kPageLabel = 1015;
inline constexpr int kPageFormat = 1016;
inline constexpr int kPageErase = 1017;
inline constexpr int kPageLayerJumpValue = 1019;
inline constexpr int kPageLayerJumpName = 1020;
inline constexpr int kPageMrwName = 1022;
inline constexpr int kPagePowName = 1023;
inline constexpr int kPagePowValue = 1024;
inline constexpr int kPageProtect = 1036;
inline constexpr int kPageWrites = 1037;
inline constexpr UINT_PTR kPagePollTimer = 0;
inline constexpr UINT kPagePollMs = 1000;

// Makes the page for `object`'s drive and hands it to `add`. The page holds a
// reference on the object until it is released.
void AddDrivePage(CDiscShellExt* object, LPFNADDPROPSHEETPAGE add, LPARAM parameter);

INT_PTR DrivePageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
UINT DrivePageCallback(HWND window, UINT message, PROPSHEETPAGEA* page);
void RefreshDrivePage(HWND window, CDiscShellExt* object, bool busy);

}  // namespace provane
