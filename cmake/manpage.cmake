# Writes the manual page OUT of a host program from its own --help, so that
# the two never disagree:
#   cmake -DPROGRAM=path/to/xnserve -DNAME=xnserve -DSUMMARY="..." -DVERSION=2.0.0 -DOUT=xnserve.1 -P manpage.cmake
# The help's first paragraph is the synopsis; the rest (what it does, the
# options, its output, examples) follows as it is printed.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()

# Roff: a backslash is \e, a dash \-, and a line may not begin with . or '.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
string(SUBSTRING "${help}" 1 -1 help)

# The synopsis runs to the first empty line.
string(FIND "${help}" "\n\n" end_usage)
string(SUBSTRING "${help}" 0 ${end_usage} usage)
string(REGEX REPLACE "^usage: " "" usage "${usage}")
string(REGEX REPLACE "\n +" "\n       " usage "${usage}")
string(SUBSTRING "${help}" ${end_usage} -1 rest)
string(STRIP "${rest}" rest)

file(WRITE ${OUT}
".TH ${NAME} 1 \"\" \"QORxn ${VERSION}\" \"User Commands\"\n"
".SH NAME\n"
"${NAME} \\- ${SUMMARY}\n"
".SH SYNOPSIS\n"
".nf\n${usage}\n.fi\n"
".SH DESCRIPTION\n"
".nf\n${rest}\n.fi\n"
".SH SEE ALSO\n"
"xnserve(1), xnwalk(1); docs/programs.md, docs/library.md and docs/protocol.md of QORxn.\n")
