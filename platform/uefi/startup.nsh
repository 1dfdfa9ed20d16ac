# An example: the UEFI Shell runs startup.nsh from the stick by itself.
# It shows the second EC's firmware version and says how to flash; it flashes nothing.
@echo -off
for %d in fs0 fs1 fs2 fs3 fs4 fs5 fs6 fs7
  if exist %d:\ZORNAVEX.EFI then
    %d:
    goto found
  endif
endfor
echo "ZORNAVEX.EFI is on no drive."
goto end
:found
TALMOR.EFI
echo "To flash:  ZORNAVEX.EFI SAMPLE.ROM /p   (your image in place of SAMPLE.ROM)"
:end
