; Ombrix for Windows: the installer Ombrix-Setup.exe.
;
; makensis -V2 -DSTAGE=<folder> -DVERSION=10.0.12 -DOUTFILE=<Ombrix-Setup.exe> ombrix.nsi
; (/D instead of -D with makensis on Windows;
;  make-installer.sh beside this file checks the stage and calls it so).
;
; The stage is the program folder as the build lays it out: ombrix-server.exe,
; the DLLs it loads, app\ (templates, static), licenses\ (the licence texts of
; the shipped libraries) and, when the desktop edition is built,
; ombrix-desktop.exe, which the Start-menu shortcut then opens. Whatever else
; the build left there (tests, build files) is not shipped.
;
; Silent: /S, and also /VERYSILENT (with /SUPPRESSMSGBOXES and /NORESTART,
; accepted and harmless), the parameters the application's updater passes.
;
; The installer writes the program folder only. The data root
; (%PROGRAMDATA%\Ombrix: the event's database, media and ombrix.ini) belongs to
; the server; neither an update nor the uninstaller touches it. Files the
; organiser keeps in the program folder (.env, and the data of the older
; layout there: ombrix.db, ombrix.ini, content\) stay too.

Unicode true
; A 64-bit installer for the 64-bit program: it sees the 64-bit Program Files
; and registry without redirection.
Target amd64-unicode
ManifestSupportedOS all
ManifestDPIAware true

!ifndef STAGE
  !error "STAGE (the staged program folder) is not defined: -DSTAGE=<folder>"
!endif
!ifndef VERSION
  !error "VERSION is not defined: -DVERSION=<major.minor.patch[-suffix]>"
!endif
!ifndef OUTFILE
  !define OUTFILE "Ombrix-Setup.exe"
!endif

!if ! /FileExists "${STAGE}\ombrix-server.exe"
  !error "the stage has no ombrix-server.exe: ${STAGE}"
!endif
!if ! /FileExists "${STAGE}\app\templates\*"
  !error "the stage has no app\templates: ${STAGE}"
!endif
!if ! /FileExists "${STAGE}\app\static\*"
  !error "the stage has no app\static: ${STAGE}"
!endif
!if ! /FileExists "${STAGE}\licenses\*"
  !error "the stage has no licenses folder: ${STAGE}"
!endif

!if /FileExists "${STAGE}\ombrix-desktop.exe"
  !define MAIN_EXE "ombrix-desktop.exe"
!else
  !define MAIN_EXE "ombrix-server.exe"
!endif

; The numeric version of the file's version resource: the three numbers of
; VERSION (a suffix such as -rc.1 dropped) and a fourth 0.
!searchparse /noerrors "${VERSION}" "" V_MAJOR "." V_MINOR "." V_PATCH_TEXT
!searchparse /noerrors "${V_PATCH_TEXT}-" "" V_PATCH "-"
!define /math V_MAJOR_N ${V_MAJOR} + 0
!define /math V_MINOR_N ${V_MINOR} + 0
!define /math V_PATCH_N ${V_PATCH} + 0

!define PRODUCT "Ombrix"
!define PUBLISHER "Ombrix"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ombrix"
!define SHORTCUT "$SMPROGRAMS\Ombrix.lnk"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Ombrix"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails hide
ShowUninstDetails hide

; A file that cannot be written (still in use) aborts the installation instead
; of being skipped: a silent update never ends with an old executable beside
; new DLLs.
SetOverwrite on
AllowSkipFiles off

VIProductVersion "${V_MAJOR_N}.${V_MINOR_N}.${V_PATCH_N}.0"
VIFileVersion "${V_MAJOR_N}.${V_MINOR_N}.${V_PATCH_N}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${PRODUCT} ${VERSION}"
VIAddVersionKey /LANG=1036 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "French"

; How long an update waits for a running Ombrix to let go of its executables
; (the updater stops the server and leaves just after starting the installer).
!define UNLOCK_TRIES 60
!define UNLOCK_PAUSE_MS 500

; Sets $2 to the file when it exists and cannot be opened for writing (a
; running program's executable cannot).
!macro NOTE_IF_LOCKED file
  ${If} $2 == ""
  ${AndIf} ${FileExists} "${file}"
    ClearErrors
    FileOpen $0 "${file}" a
    ${If} ${Errors}
      StrCpy $2 "${file}"
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

; Waits until the executables in $INSTDIR can be written. When one stays in use
; the organiser may try again; silent, the installation stops there, before any
; file has been changed.
!macro WAIT_UNTIL_UNLOCKED un
Function ${un}WaitUntilUnlocked
  Push $0
  Push $1
  Push $2
  retry:
    StrCpy $1 0
    wait:
      StrCpy $2 ""
      !insertmacro NOTE_IF_LOCKED "$INSTDIR\ombrix-server.exe"
      !insertmacro NOTE_IF_LOCKED "$INSTDIR\ombrix-desktop.exe"
      ${If} $2 != ""
      ${AndIf} $1 < ${UNLOCK_TRIES}
        ${If} $1 == 0
          DetailPrint "Attente de la fermeture d'Ombrix..."
        ${EndIf}
        IntOp $1 $1 + 1
        Sleep ${UNLOCK_PAUSE_MS}
        Goto wait
      ${EndIf}
  ${If} $2 != ""
    DetailPrint "Fichier en cours d'utilisation : $2"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Ombrix est encore en cours d'exécution.$\r$\n$\r$\nFermez Ombrix, puis réessayez.$\r$\n$\r$\n$2" \
      /SD IDCANCEL IDRETRY retry
    Pop $2
    Pop $1
    Pop $0
    Abort "Ombrix est encore en cours d'exécution : rien n'a été modifié."
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_UNLOCKED ""
!insertmacro WAIT_UNTIL_UNLOCKED "un."

; The program files the installer owns in $INSTDIR. Anything else there is the
; organiser's and stays.
!macro REMOVE_PROGRAM_FILES
  Delete "$INSTDIR\ombrix-server.exe"
  Delete "$INSTDIR\ombrix-desktop.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\app"
  RMDir /r "$INSTDIR\licenses"
!macroend

; Only administrators can write the program folder and the machine's registry.
!macro REQUIRE_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP \
      "L'installation d'Ombrix demande les droits d'administrateur." /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ; /VERYSILENT: silent as /S. /SUPPRESSMSGBOXES: every message box of this
  ; installer has its silent answer. /NORESTART: it never restarts Windows.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/VERYSILENT" $1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro REQUIRE_ADMIN
FunctionEnd

Section "Ombrix" SecMain
  SectionIn RO
  SetShellVarContext all
  SetRegView 64

  Call WaitUntilUnlocked

  ; An update starts from a clean program folder: a file the new version no
  ; longer ships (a DLL, a template, a script) does not linger.
  !insertmacro REMOVE_PROGRAM_FILES

  SetOutPath "$INSTDIR"
  File "${STAGE}\ombrix-server.exe"
!if /FileExists "${STAGE}\ombrix-desktop.exe"
  File "${STAGE}\ombrix-desktop.exe"
!endif
!if /FileExists "${STAGE}\*.dll"
  File "${STAGE}\*.dll"
!endif
  File /r "${STAGE}\app"
  File /r "${STAGE}\licenses"

  WriteUninstaller "$INSTDIR\Uninstall.exe"

  SetOutPath "$INSTDIR"
  Delete "${SHORTCUT}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${MAIN_EXE}" "" "$INSTDIR\${MAIN_EXE}" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${MAIN_EXE},0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ; The program's size in KiB: what the installer put there, not the
  ; organiser's files beside it.
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  ${GetSize} "$INSTDIR" "/M=*.dll /S=0K /G=0" $3 $1 $2
  IntOp $0 $0 + $3
  ${GetSize} "$INSTDIR\app" "/S=0K" $3 $1 $2
  IntOp $0 $0 + $3
  ${GetSize} "$INSTDIR\licenses" "/S=0K" $3 $1 $2
  IntOp $0 $0 + $3
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro REQUIRE_ADMIN
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64

  Call un.WaitUntilUnlocked

  Delete "${SHORTCUT}"
  !insertmacro REMOVE_PROGRAM_FILES
  Delete "$INSTDIR\Uninstall.exe"
  ; Removed only when nothing of the organiser's is left in it.
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
