# Writes a manual page from a program's --help text:
#   cmake -DPROGRAM=path -DNAME=nvexp -DSUMMARY=... -DVERSION=0.1 -DOUTPUT=nvexp.1 -P man_page.cmake
# The help is the page's description, kept as written (no fill), so the
# manual and --help never say different things.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()
# roff: a backslash is \e; a line starting with '.' or '\'' would be a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER ${NAME} title)
file(WRITE ${OUTPUT}.new
".TH ${title} 1 \"\" \"Nivoras ${VERSION}\" \"User Commands\"\n"
".SH NAME\n"
"${NAME} \\- ${SUMMARY}\n"
".SH DESCRIPTION\n"
".nf\n"
"${help}"
".fi\n"
".SH SEE ALSO\n"
"nvexp(1), nvmon(1)\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
