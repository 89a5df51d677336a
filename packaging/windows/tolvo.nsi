; Tolvo's Windows installer: per user, no administrator rights. Installs into
; %LOCALAPPDATA%\Programs\Tolvo, adds a Start-menu shortcut and an "Apps & features" entry (the
; Uninstall key under HKCU), and writes an uninstaller that ends a running Tolvo, removes the
; program, the shortcut and the login-autostart Run value, and keeps the settings and the stored
; GitHub token unless "Remove my settings" is ticked (/REMOVESETTINGS when run silently).
;
; Built by scripts/windows-build.sh:
;   makensis -DVERSION=1.2.3 -DFILES=files.nsh -DICON=tolvo.ico -DOUTFILE=setup.exe tolvo.nsi
; FILES names the generated list of the shipped files: the macros TOLVO_INSTALL_FILES (File
; lines) and TOLVO_REMOVE_FILES (Delete and RMDir lines for exactly those files).
;
; Silent use:  tolvo-<version>-setup.exe /S [/D=FOLDER]
;              uninstall.exe /S [/REMOVESETTINGS]

!ifndef VERSION | FILES | ICON | OUTFILE
  !error "define VERSION, FILES, ICON and OUTFILE (scripts/windows-build.sh does)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Tolvo"
!define PUBLISHER "The Tolvo authors"
!define DAEMON "tolvo-daemon.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Tolvo"
; The GitHub token's entry in the Credential Manager: a generic credential named
; "<service>:<user>".
!define TOKEN_TARGET "tolvo-daemon:github_token"
!define CRED_TYPE_GENERIC 1

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include "${FILES}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tolvo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${DAEMON}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Tolvo"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "Tolvo is removed. Tick the box to also delete your settings, \
the GitHub token stored in the Credential Manager and the log files."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Ends every running tolvo-daemon.exe of this user (a user without administrator rights ends only
; their own): its files can be replaced or removed only once it is gone. The settings are saved
; by writing a new file and renaming it over the old one, so ending the program mid-save loses
; nothing. Tries a few times, for a program that is starting while this runs; taskkill answers
; non-zero once none is left.
!macro END_TOLVO
  Push $0
  Push $1
  StrCpy $1 0
  ${Do}
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${DAEMON}'
    Pop $0
    ${If} $0 != 0
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 10
  Pop $1
  Pop $0
!macroend

Section "Tolvo" SEC_PROGRAM
  SectionIn RO
  SetShellVarContext current
  !insertmacro END_TOLVO
  !insertmacro TOLVO_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${DAEMON}" "" "$INSTDIR\${DAEMON}" 0 \
    SW_SHOWNORMAL "" "Your developer day on the desk display"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${DAEMON},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.Tolvo" SEC_UN_PROGRAM
  SectionIn RO
  SetShellVarContext current
  !insertmacro END_TOLVO
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Once the program is gone Claude Code would report a missing hook command on each of its
  ; events: Tolvo's entries in its settings go too when they run this very tolvo-hook (--status
  ; says so with 0), and stay when they run another copy.
  nsExec::Exec '"$INSTDIR\tolvo-hook.exe" --status'
  Pop $0
  ${If} $0 == 0
    nsExec::Exec '"$INSTDIR\tolvo-hook.exe" --uninstall'
    Pop $0
  ${EndIf}
  !insertmacro TOLVO_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The daemon finds its settings through the APPDATA variable and keeps its logs under
; LOCALAPPDATA: the same places here, with the shell's folders where a variable is missing.
Section /o "un.Remove my settings" SEC_UN_SETTINGS
  ReadEnvStr $0 APPDATA
  ${If} $0 == ""
    StrCpy $0 "$APPDATA"
  ${EndIf}
  RMDir /r "$0\Tolvo"
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 == ""
    StrCpy $0 "$LOCALAPPDATA"
  ${EndIf}
  RMDir /r "$0\Tolvo"
  System::Call 'advapi32::CredDeleteW(w "${TOKEN_TARGET}", i ${CRED_TYPE_GENERIC}, i 0) i .r0'
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SEC_UN_SETTINGS}
  ${EndIf}
FunctionEnd
