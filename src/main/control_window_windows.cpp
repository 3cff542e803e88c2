// The control window on Win32, without a toolkit: one top-level window of
// its own class, three static labels and three owner-drawn buttons (flat
// coloured blocks with white text). The labels span the client area's width
// and centre their text, so that a new status stays centred.
//
// Fonts: the title asks for Helvetica and the address for Arial, each taking
// the first of a short list that the system has (Windows maps Helvetica to
// Arial; Liberation Sans has Arial's metrics where Arial is missing); the
// status and the buttons use the system's message font (Segoe UI 9 on
// current Windows). Sizes are in points of the screen's logical DPI.
#include "main/control_window.hpp"

#include "main/app.hpp"
#include "main/front_end.hpp"
#include "main/server_thread.hpp"
#include "platform/desktop.hpp"
#include "platform/utf16_windows.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ombrix {

namespace {

using platform::utf16;

constexpr int kWidth = 380;   // client area
constexpr int kHeight = 250;
constexpr std::chrono::milliseconds kStopGrace{500};

constexpr COLORREF kBackground = RGB(0xf0, 0xf0, 0xf0);
constexpr COLORREF kTitleColour = RGB(0x33, 0x33, 0x33);
constexpr COLORREF kGreen = RGB(0x00, 0x80, 0x00);
constexpr COLORREF kOrange = RGB(0xff, 0xa5, 0x00);
constexpr COLORREF kAddressColour = RGB(0x66, 0x66, 0x66);
constexpr COLORREF kWhite = RGB(0xff, 0xff, 0xff);

constexpr int kButtonPaddingX = 10;  // inner horizontal margin of a button
constexpr int kButtonPaddingY = 6;
constexpr int kButtonGap = 5;

constexpr const wchar_t* kClassName = L"OmbrixControlWindow";

// A Win32 failure as an error with the call's name and the system's code.
[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string(call) + " a échoué (erreur " + std::to_string(GetLastError()) + ")");
}

bool font_installed(const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(
      dc, &wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM data) -> int {
        *reinterpret_cast<bool*>(data) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// The system's message font: its face and its height in logical units.
LOGFONTW message_font() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return metrics.lfMessageFont;
  LOGFONTW fallback{};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof fallback, &fallback);
  return fallback;
}

// A font of `points` in the first installed face of `faces`, else in the
// message font's face.
HFONT make_font(std::initializer_list<const wchar_t*> faces, int points, bool bold) {
  LOGFONTW font = message_font();
  for (const wchar_t* face : faces) {
    if (font_installed(face)) {
      lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
      break;
    }
  }
  HDC dc = GetDC(nullptr);
  font.lfHeight = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(nullptr, dc);
  font.lfWidth = 0;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  font.lfItalic = FALSE;
  font.lfUnderline = FALSE;
  font.lfQuality = CLEARTYPE_QUALITY;
  HFONT made = CreateFontIndirectW(&font);
  if (!made) fail("CreateFontIndirectW");
  return made;
}

// The extent of `text` drawn in `font` (several lines when it has line breaks).
SIZE text_extent(HFONT font, const std::wstring& text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, kWidth, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_CENTER | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return {r.right - r.left, r.bottom - r.top};
}

COLORREF darker(COLORREF c) {
  return RGB(GetRValue(c) * 4 / 5, GetGValue(c) * 4 / 5, GetBValue(c) * 4 / 5);
}

class ControlWindow {
 public:
  explicit ControlWindow(App& app) : app_(app), server_(app, app.config.CONFIG_PORT, app.config.CONFIG_LOGS) {}

  ControlWindow(const ControlWindow&) = delete;
  ControlWindow& operator=(const ControlWindow&) = delete;

  [[noreturn]] void run() {
    try {
      server_.start();
      build();
      MSG msg;
      BOOL got;
      while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        if (IsDialogMessageW(window_, &msg)) continue;  // Tab between the buttons, Space presses one
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (got < 0) fail("GetMessageW");
    } catch (const std::exception& e) {
      crash_ = e.what();
    }
    crash_global(server_, crash_, kStopGrace);
  }

 private:
  enum Control : int { kAdmin = 101, kLogs, kQuit };

  struct Button {
    Control id;
    const wchar_t* label;
    COLORREF colour;
  };
  static constexpr std::array<Button, 3> kButtons{{
      {kAdmin, L"Site (Admin)", RGB(0x21, 0x96, 0xf3)},
      {kLogs, L"Logs", RGB(0x60, 0x7d, 0x8b)},
      {kQuit, L"Quitter", RGB(0xf4, 0x43, 0x36)},
  }};

  std::string address() const { return control_address(app_); }

  void build() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    background_ = CreateSolidBrush(kBackground);
    title_font_ = make_font({L"Helvetica", L"Arial", L"Liberation Sans", L"Segoe UI"}, 16, true);
    address_font_ = make_font({L"Arial", L"Liberation Sans", L"Segoe UI"}, 10, false);
    const LOGFONTW message = message_font();
    ui_font_ = CreateFontIndirectW(&message);
    if (!background_) fail("CreateSolidBrush");
    if (!ui_font_) fail("CreateFontIndirectW");

    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &ControlWindow::procedure;
    cls.hInstance = instance;
    cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    // The system's stock resources are numbers, the same in either character set.
    if (!cls.hIcon) cls.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    cls.hbrBackground = background_;
    cls.lpszClassName = kClassName;
    if (!RegisterClassExW(&cls)) fail("RegisterClassExW");

    // A fixed frame: no sizing border, no maximise box.
    constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT frame{0, 0, kWidth, kHeight};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int outer_w = frame.right - frame.left;
    const int outer_h = frame.bottom - frame.top;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = work.left + (work.right - work.left - outer_w) / 2;
    const int y = work.top + (work.bottom - work.top - outer_h) / 2;

    window_ = CreateWindowExW(0, kClassName, L"Ombrix Server", style, x, y, outer_w, outer_h, nullptr, nullptr,
                              instance, this);
    if (!window_) fail("CreateWindowExW");

    // Top to bottom, each with its space above and below.
    int top = 0;
    title_ = label(L"Ombrix", title_font_, top, 20, 5);
    status_ = label(utf16(std::string("✅ Serveur actif") + (app_.config.CONFIG_LOGS ? "" : " (Logs OFF)")), ui_font_,
                    top, 5, 5);
    address_ = label(utf16("Accessible via :\n" + address()), address_font_, top, 5, 5);
    top += 20;

    // The button row, centred, the buttons side by side 5 pixels apart.
    std::array<SIZE, kButtons.size()> sizes{};
    int row = 0;
    int height = 0;
    for (std::size_t i = 0; i < kButtons.size(); ++i) {
      const SIZE text = text_extent(ui_font_, kButtons[i].label);
      sizes[i] = {text.cx + 2 * kButtonPaddingX, text.cy + 2 * kButtonPaddingY};
      row += sizes[i].cx + (i ? kButtonGap : 0);
      height = std::max(height, static_cast<int>(sizes[i].cy));
    }
    int left = (kWidth - row) / 2;
    for (std::size_t i = 0; i < kButtons.size(); ++i) {
      HWND button = CreateWindowExW(0, L"BUTTON", kButtons[i].label,
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, left, top, sizes[i].cx, height,
                                    window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtons[i].id)), instance,
                                    nullptr);
      if (!button) fail("CreateWindowExW");
      SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(ui_font_), FALSE);
      left += sizes[i].cx + kButtonGap;
    }

    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }

  // A label across the client area's width, its text centred, `above`
  // pixels below `top`; `top` moves past it and the `below` pixels after it.
  HWND label(const std::wstring& text, HFONT font, int& top, int above, int below) {
    const int height = text_extent(font, text).cy;
    top += above;
    HWND made = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, top,
                                kWidth, height, window_, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!made) fail("CreateWindowExW");
    SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    top += height + below;
    return made;
  }

  void open_admin() { open_admin_page(app_); }
  void open_logs() { open_log_file(app_); }

  // "Quitter" and the window's close button.
  [[noreturn]] void quit() {
    stopping_ = true;
    SetWindowTextW(status_, L"Arrêt...");
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    server_.stop();
    Sleep(static_cast<DWORD>(kStopGrace.count()));
    DestroyWindow(window_);
    stop_server_and_exit(server_, std::chrono::milliseconds(0), 0);
  }

  void draw_button(const DRAWITEMSTRUCT& item) {
    COLORREF colour = kBackground;
    for (const Button& b : kButtons)
      if (static_cast<UINT>(b.id) == item.CtlID) colour = b.colour;
    if (item.itemState & ODS_SELECTED) colour = darker(colour);
    HBRUSH fill = CreateSolidBrush(colour);
    FillRect(item.hDC, &item.rcItem, fill);
    DeleteObject(fill);

    wchar_t text[64];
    const int n = GetWindowTextW(item.hwndItem, text, static_cast<int>(std::size(text)));
    RECT r = item.rcItem;
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, kWhite);
    HGDIOBJ old = SelectObject(item.hDC, ui_font_);
    DrawTextW(item.hDC, text, n, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(item.hDC, old);
    if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
      RECT focus = item.rcItem;
      InflateRect(&focus, -3, -3);
      DrawFocusRect(item.hDC, &focus);
    }
  }

  LRESULT handle(UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
      case WM_CTLCOLORSTATIC: {
        const HWND control = reinterpret_cast<HWND>(lp);
        const HDC dc = reinterpret_cast<HDC>(wp);
        COLORREF colour = kAddressColour;
        if (control == title_) colour = kTitleColour;
        if (control == status_) colour = stopping_ ? kOrange : kGreen;
        SetTextColor(dc, colour);
        SetBkColor(dc, kBackground);
        return reinterpret_cast<LRESULT>(background_);
      }
      case WM_DRAWITEM:
        draw_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return TRUE;
      case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED) {
          switch (LOWORD(wp)) {
            case kAdmin: open_admin(); return 0;
            case kLogs: open_logs(); return 0;
            case kQuit: quit();
            default: break;
          }
        }
        break;
      case WM_CLOSE:
        quit();
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window_, message, wp, lp);
  }

  // Win32 calls back through frames an exception must not cross: a failure
  // ends the event loop and is reported as "Crash Global".
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<ControlWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->window_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || self->crash_) return DefWindowProcW(hwnd, message, wp, lp);
    try {
      return self->handle(message, wp, lp);
    } catch (const std::exception& e) {
      self->crash_ = e.what();
    } catch (...) {
      self->crash_ = "erreur inconnue";
    }
    PostQuitMessage(1);
    return 0;
  }

  App& app_;
  ServerThread server_;
  HWND window_ = nullptr;
  HWND title_ = nullptr;
  HWND status_ = nullptr;
  HWND address_ = nullptr;
  HBRUSH background_ = nullptr;
  HFONT title_font_ = nullptr;
  HFONT address_font_ = nullptr;
  HFONT ui_font_ = nullptr;
  bool stopping_ = false;
  std::optional<std::string> crash_;
};

}  // namespace

bool control_window_available() { return true; }

void start_gui_app(App& app) {
  // Started from the desktop, the program has a console window of its own
  // beside the control window, and closing it would end the server without
  // its stop: that console is let go. One shared with a command prompt
  // stays, as it is the prompt's.
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();

  static std::optional<ControlWindow> window;
  window.emplace(app);
  window->run();
}

}  // namespace ombrix
