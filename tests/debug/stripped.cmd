break 12
break loop
break #7
break 1#1
break main
delete 3
continue
frame
list
print v2
print i
set var v2 = {1, 2}
info registers
backtrace
continue
continue
