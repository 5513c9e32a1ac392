; yarvo-setup.exe: Yarvo for one Windows user, without administrator rights.
; Built by scripts/windows-setup.sh (make windows-setup), which defines
; VERSION, EXE (the yarvo.exe to ship), ICON, WIZARD (the finish page's
; picture) and OUTFILE.
; yarvo.exe is 64-bit only, so the installer is too (and runs where Wine has no 32-bit part).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Yarvo"
; The value the program writes for "Start with Windows" (src/platform/win32/shell_win32.cpp).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Yarvo"

Name "Yarvo"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Yarvo"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Yarvo ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Yarvo"
VIAddVersionKey "FileDescription" "Yarvo setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Yarvo developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\yarvo.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Yarvo"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Every Yarvo of this user ends: a running one holds its executable open,
; and a user without administrator rights cannot end anyone else's.
!macro EndYarvo
  nsExec::Exec 'taskkill /F /IM yarvo.exe'
  Pop $0
  StrCmp $0 "0" 0 +2
    Sleep 1000
!macroend

Section "Yarvo"
  !insertmacro EndYarvo
  SetOutPath "$INSTDIR"
  File "/oname=yarvo.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Yarvo.lnk" "$INSTDIR\yarvo.exe" "" "$INSTDIR\yarvo.exe" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Yarvo"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "The Yarvo developers"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\yarvo.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; The settings, IDs and log in %APPDATA%\Yarvo stay unless the user says
; otherwise (or gives /REMOVEDATA to a silent uninstall); received files in
; Downloads\Yarvo are the user's and always stay.
Section "Uninstall"
  !insertmacro EndYarvo
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\Yarvo.lnk"
  Delete "$INSTDIR\yarvo.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  IfErrors 0 removeData
  IfSilent keepData
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also remove Yarvo's settings, this PC's Yarvo ID and its log ($APPDATA\Yarvo)?" IDNO keepData
removeData:
  RMDir /r "$APPDATA\Yarvo"
keepData:
SectionEnd
