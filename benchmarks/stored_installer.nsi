; The stored installer of the installer comparison (benchmarks/compare_installers.py):
; the bootstrap's job done by a plain NSIS 3 script, for measuring only. It unpacks
; the payload, stored without compression, into a fresh %TEMP%\tvn<n>, runs the setup
; program and then the updater's trampoline step with the command lines a silent
; ("-hidden") bootstrap run gives them, in the work folder, waiting for each, and
; exits with 0, or 1 when a step failed. No pages and no window.
;
;   makensis -V2 -NOCONFIG -DPAYLOAD=DIR -DOUTFILE=FILE.exe stored_installer.nsi
;
; Where the bootstrap's job and the tool's defaults differ, the job wins:
; - The folder's name ends in the first free number, not the tick count: a script
;   reads no tick count without a plugin, and a plugin is first unpacked into a
;   folder of its own, work the bootstrap does not do.
; - No checksum of the image is checked (CRCCheck off) and no file gets its original
;   time (SetDateSave off): the bootstrap does neither.
; - Identical files are stored twice (SetDatablockOptimize off), as in the bootstrap:
;   the demo payload's setup and updater programs are copies of one test program,
;   where the real ones differ, so storing them once would make the image smaller
;   than the real payload allows.

Unicode true

!ifndef PAYLOAD
  !error "PAYLOAD (the payload folder) is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE (the installer to make) is not defined"
!endif

Name "Tarvik Updater"
OutFile "${OUTFILE}"
SetCompress off
CRCCheck off
SetDateSave off
SetDatablockOptimize off
SilentInstall silent
RequestExecutionLevel user

Var work
Var code

Section
  StrCpy $0 0
  next_name:
    IfFileExists "$TEMP\tvn$0\*.*" 0 name_found
    IntOp $0 $0 + 1
    Goto next_name
  name_found:
  StrCpy $work "$TEMP\tvn$0"

  ClearErrors
  ; Also the working folder of the two programs.
  SetOutPath $work
  File /r "${PAYLOAD}/*"
  IfErrors failed

  ExecWait '"$work\2.4.1739.5352\TarvikUpdaterSetup.exe" -install -hidden' $code
  IfErrors failed
  IntCmp $code 0 0 failed failed
  ExecWait '"$work\TarvikUpdater.exe" -trampoline -t "$work" -hidden' $code
  IfErrors failed
  IntCmp $code 0 done failed failed

  failed:
    SetErrorLevel 1
  done:
SectionEnd
