break loop if i == 2
b down if n >= 1 && (acc == 1 || acc > 2)
tbreak 40 if flag
break down#10 if tree == {1, {2.5, "ab"}, {}} && long != 0
br 17 if i < 0.5 || i >= inf
break loop if i = 2
break loop if i == nothing
break loop if i == 2 &&
break loop if (i == 2
break loop if i == 2)
break loop if i == {1,
break loop if 2 < 3 extra
break loop if
break loop when i == 2
condition 5 i == 3
condition 99
condition x
info breakpoints
continue
print i
cont
print acc
c
backtrace
c
print n
print acc
i b
condition 2
condition 1 i == 3 || i == 1
delete 3 4 99
info break
disable 2 5 8
watch acc
disable
info breakpoints
continue
enable 1 6
run
info breakpoints
delete
breakpoints
co
dele
xyz
i nothing
