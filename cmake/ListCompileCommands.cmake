# Writes the compile commands of a build's compile_commands.json as lines of DIRECTORY, FILE and COMMAND
# separated by tabs, for scripts that run some of them themselves (scripts/libcxx-check).
#   cmake -DDATABASE=build/compile_commands.json -DOUTPUT=commands.tsv -P cmake/ListCompileCommands.cmake
file(READ ${DATABASE} database)
string(JSON count LENGTH "${database}")
set(lines "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON entry GET "${database}" ${index})
    string(JSON directory GET "${entry}" directory)
    string(JSON source GET "${entry}" file)
    string(JSON command GET "${entry}" command)
    string(APPEND lines "${directory}\t${source}\t${command}\n")
  endforeach()
endif()
file(WRITE ${OUTPUT} "${lines}")
