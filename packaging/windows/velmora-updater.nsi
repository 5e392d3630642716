; The Windows installer of Velmora Updater: per user (no administrator rights), into the user's
; own programs folder, with a Start-menu entry and an uninstaller.
;
;   makensis -DAPP_DIR=<folder with the files below> -DICON=<icon.ico> -DOUTFILE=<setup.exe> velmora-updater.nsi
;
; APP_DIR holds velmora-updater.exe, WebView2Loader.dll, app-config.json and velmora-flash.exe;
; an esptool.exe in APP_DIR\tools, when one is supplied, goes into the tools folder.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Velmora Updater"
!define PUBLISHER "Velmora"
!ifndef VERSION
  !define VERSION "0.1.0"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.velmora.flasher"
!ifndef APP_DIR
  !error "APP_DIR is not set"
!endif
!ifndef OUTFILE
  !define OUTFILE "velmora-updater-${VERSION}-setup.exe"
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
!ifdef ICON
  Icon "${ICON}"
  UninstallIcon "${ICON}"
!endif
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora-updater.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${APP_DIR}\velmora-updater.exe"
  File "${APP_DIR}\WebView2Loader.dll"
  File "${APP_DIR}\app-config.json"
  File "${APP_DIR}\velmora-flash.exe"
  ; The licence and notice of the flashing library built into both programs.
  SetOutPath "$INSTDIR\licenses\esp-serial-flasher"
  File "${APP_DIR}\licenses\esp-serial-flasher\LICENSE"
  File "${APP_DIR}\licenses\esp-serial-flasher\NOTICE.txt"
  SetOutPath "$INSTDIR"
  ; The outside flashing tool, used instead of the built-in flasher where it is found, is
  ; looked up here; it ships only when supplied.
  CreateDirectory "$INSTDIR\tools"
  !if /FileExists "${APP_DIR}\tools\esptool.exe"
    SetOutPath "$INSTDIR\tools"
    File "${APP_DIR}\tools\esptool.exe"
    SetOutPath "$INSTDIR"
  !endif

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\velmora-updater.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora-updater.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put in and what the app's webview made beside it; never the
; folder's other contents, in case the user chose a folder that holds more.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\velmora-updater.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\app-config.json"
  Delete "$INSTDIR\velmora-flash.exe"
  Delete "$INSTDIR\licenses\esp-serial-flasher\LICENSE"
  Delete "$INSTDIR\licenses\esp-serial-flasher\NOTICE.txt"
  RMDir "$INSTDIR\licenses\esp-serial-flasher"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\tools\esptool.exe"
  RMDir "$INSTDIR\tools"
  RMDir /r "$INSTDIR\velmora-updater.exe.WebView2"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
