# Sourced: check_imports SHIPPED_DIR FILE... fails when a Windows executable
# or DLL names a DLL that is neither Windows' own nor one of the DLLs in
# SHIPPED_DIR (those that ship beside it).
check_imports() {
  local shipped=$1 f dll bad=0
  shift
  local system_dlls=" kernel32.dll msvcrt.dll user32.dll advapi32.dll ws2_32.dll mswsock.dll crypt32.dll bcrypt.dll
    secur32.dll shell32.dll ole32.dll oleaut32.dll gdi32.dll iphlpapi.dll normaliz.dll shlwapi.dll userenv.dll winmm.dll
    ntdll.dll comctl32.dll comdlg32.dll dwmapi.dll uxtheme.dll version.dll "
  system_dlls=" $(echo $system_dlls) "
  local ours=" $(cd "$shipped" && ls ./*.dll 2>/dev/null | sed 's|^\./||' | tr 'A-Z' 'a-z' | tr '\n' ' ') "
  for f in "$@"; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); do
      case "$system_dlls$ours" in
        *" $dll "*) ;;
        *) echo "imports: $(basename "$f") needs $dll, which is neither Windows' nor shipped beside it" >&2; bad=1 ;;
      esac
    done
  done
  return $bad
}
