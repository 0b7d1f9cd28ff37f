# µs per process against the process count, one line per command, from the
# blocks hvk-bench-driver --data writes. gnuplot -e "data='IN'; out='OUT.svg'" bench/PlotPerProcess.gp
set terminal svg size 1400,900 dynamic enhanced font "sans,11"
set output out
set title "Cost per process against the number of processes"
set xlabel "processes in /proc"
set ylabel "µs per process (median wall time / processes)"
set logscale xy
set grid
set key outside right top noenhanced
set datafile commentschars "#"
plot for [i=0:*] data index i using 1:2 with linespoints title columnheader(1)
