break 12
break loop
break #7
break 1#1
break main
delete 3
continue
where
list
print v2
print i
backtrace
continue
continue
