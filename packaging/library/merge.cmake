# cmake -DAR=ar -DOUT=libtal.a -DPARTS="a.a;b.a" -DSCRIPT=merge.mri -P
# merge.cmake: one static archive holding the members of every part,
# through ar's MRI script (written to SCRIPT).
set(script "create ${OUT}\n")
foreach(part ${PARTS})
  string(APPEND script "addlib ${part}\n")
endforeach()
string(APPEND script "save\nend\n")
file(WRITE ${SCRIPT} "${script}")
file(REMOVE ${OUT})
execute_process(COMMAND ${AR} -M INPUT_FILE ${SCRIPT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${AR} -M: ${failed}")
endif()
