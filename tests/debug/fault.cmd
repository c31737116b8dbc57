continue
backtrace
print x
print s
stack
step
next
set var x = 1
start
print x
continue
frame
quit
