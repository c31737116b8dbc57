start
run
break down if i == 3
continue
run
print i
backtrace
watch acc
run
info breakpoints
delete 2
continue
start
print acc
print tree
quit
