/*
 * Stores the position, then posts it to any attached control.
 */
#include "posted_progress_bar.h"

#include <afxwin.h>

void CPostedProgressBar::SetPosition(int percent) {
  shown_.store(percent);
  if (HWND bar = bar_.load()) ::PostMessage(bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}
