// The window's page: reads the state through the program's commands.
document.getElementById("status").textContent = "Running";
