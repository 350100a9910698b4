# placeholder: tarvik_payload_resource(<out var> NAME <name> PAYLOAD_DIR <dir>|MANIFEST <file> [DEPENDS ...])
function(tarvik_payload_resource out_var)
  set(${out_var} "" PARENT_SCOPE)
endfunction()
