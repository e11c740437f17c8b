# Runs a Windows program of the build against a software token made afresh
# for it, the way an application on Windows meets one:
#
#   cmake -DEMULATOR=wine -DTOKEN_TOOL=tessel-token.exe -DSOFTSKF=softskf.dll
#         -DWORK=dir -DPROGRAM=program.exe [-DPROGRAM_PATHS=a;b] -P with_soft_token.cmake
#
# tessel-token makes, in a store of its own below WORK, the device "SoftKey"
# with the application "DEMO" and an SM2 container "SM2" enrolled under a
# test CA. The program then runs with SOFTSKF_STORE naming that store; its
# arguments are the files of PROGRAM_PATHS, the path of softskf.dll (paths
# as Windows sees them), the container "/SoftKey/DEMO/SM2" and the user PIN.
# Its exit status is the result.
foreach(v EMULATOR TOKEN_TOOL SOFTSKF WORK PROGRAM)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "with_soft_token.cmake: -D${v}=... is missing")
  endif()
endforeach()

# A path as the program sees it: below the drive Z: of Wine, which is the
# root of the file system, or as it is when the program runs on Windows.
function(windows_path out path)
  if(NOT EMULATOR)
    file(TO_NATIVE_PATH "${path}" p)
    set(${out} "${p}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

# run(title command...): one step of the preparation, which must succeed.
function(run title)
  execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${title} failed (${rc}):\n${out}")
  endif()
endfunction()

if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} "-all")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(userPin "user-pin-1")
file(WRITE "${WORK}/admin.pin" "admin-pin-1\n")
file(WRITE "${WORK}/user.pin" "${userPin}\n")
windows_path(store "${WORK}/store")
windows_path(lib "${SOFTSKF}")
windows_path(ca "${WORK}/ca")
windows_path(adminPinFile "${WORK}/admin.pin")
windows_path(userPinFile "${WORK}/user.pin")
set(ENV{SOFTSKF_STORE} "${store}")

run("tessel-token init" "${TOKEN_TOOL}" init --store "${store}" --device SoftKey --label "dll clients")
run("tessel-token create-app" "${TOKEN_TOOL}" create-app --lib "${lib}" --device SoftKey --app DEMO
  --admin-pin-file "${adminPinFile}" --user-pin-file "${userPinFile}")
run("tessel-token ca-init" "${TOKEN_TOOL}" ca-init --dir "${ca}" --alg sm2 --subject "/CN=DLL Clients CA/C=CN")
run("tessel-token enroll" "${TOKEN_TOOL}" enroll --lib "${lib}" --device SoftKey --app DEMO --container SM2
  --user-pin-file "${userPinFile}" --ca-dir "${ca}" --alg sm2 --subject "/CN=DLL Client/C=CN")

set(args)
foreach(path IN LISTS PROGRAM_PATHS)
  windows_path(p "${path}")
  list(APPEND args "${p}")
endforeach()
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${args} "${lib}" "/SoftKey/DEMO/SM2" "${userPin}"
  RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${WORK}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc})")
endif()
