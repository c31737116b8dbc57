help
break loop
break down
break 99
break #2
break down#9
break main#99
break nowhere
breakpoints
delete 4
delete 99
continue
list
print tree
step 3
print tree
print v5
print 2
print nothing
print v99
vars
continue
stack
step
stack
continue
backtrace
continue
backtrace
finish
finish
delete
watch acc
continue
unwatch
next 7
next
next
print acc
finish
frobnicate
step 0
continue
