; The compressed installers of the compression comparison
; (benchmarks/compare_compression.py): the job of stored_installer.nsi, with the
; payload compressed by makensis. For measuring only.
;
;   makensis -V2 -NOCONFIG -DPAYLOAD=DIR -DOUTFILE=FILE.exe -DCOMPRESSOR=lzma -DSOLID compressed_installer.nsi
;   makensis -V2 -NOCONFIG -DPAYLOAD=DIR -DOUTFILE=FILE.exe -DCOMPRESSOR=zlib compressed_installer.nsi
;
; COMPRESSOR is makensis's compressor (zlib, bzip2 or lzma); SOLID compresses the
; whole payload as one stream, as the bootstrap's compressed form does, rather than
; file by file. LZMA's dictionary is 8 MB, the bootstrap's limit (and makensis's
; default, written out so that a changed default does not change the comparison).
;
; The job must stay the one stored_installer.nsi does, choice for choice (its comments
; say why each): the first free %TEMP%\tvn<n>, the same two programs with the same
; command lines in the work folder, waiting for each, exit 0 or 1; no checksum
; (CRCCheck off), no file times (SetDateSave off), identical files stored twice
; (SetDatablockOptimize off). Only the compressor differs, so that the comparison is
; of compression alone.

Unicode true

!ifndef PAYLOAD
  !error "PAYLOAD (the payload folder) is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE (the installer to make) is not defined"
!endif
!ifndef COMPRESSOR
  !error "COMPRESSOR (zlib, bzip2 or lzma) is not defined"
!endif

Name "Tarvik Updater"
OutFile "${OUTFILE}"
!ifdef SOLID
  SetCompressor /SOLID ${COMPRESSOR}
!else
  SetCompressor ${COMPRESSOR}
!endif
!if "${COMPRESSOR}" == "lzma"
  SetCompressorDictSize 8
!endif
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
