document.getElementById("root").textContent = "Brindlecot control server: the dashboard is not part of this build.";
