continue
backtrace
print x
print s
stack
step
quit
